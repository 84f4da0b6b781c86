// The data-bound tree: filling from a tree-bound table, damaged parent links,
// new nodes, moves, deletes, absolute indexes, search and the keyboard.

#include "ui/widgets/DataTreeView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMimeData>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

// Readable failure messages for texts.
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& text, std::ostream* os) { *os << '"' << text.toStdString() << '"'; }
// googletest finds PrintTo through the namespace of its argument, so the printer has to sit in the
// same namespace as QString, also when Qt is built inside a namespace of its own.
QT_END_NAMESPACE

using namespace nimbrel;

namespace {

// One table row as the tests write it. Its place in the vector is its row number, and that number
// is what parent, Node() and Navigate() refer to.
struct RowSpec {
    // The rank among siblings, not a position in the table. Equal ranks are allowed and fall back
    // to row order.
    int order;
    // The row number of the parent, with -1 for the top level. Some tests put in numbers that lead
    // nowhere or in circles.
    int parent;
    QString text;
    // 0 makes a group, shown as a folder; 1 makes an item, which cannot hold children.
    int kind;
    bool deleted = false;
};

// Builds a table whose row numbers equal the positions in rows. Eleven cells are given per row,
// columns 0 to 10: order, parent, text, kind and deleted mark come first, and the text is repeated
// in column 10, where the search looks for names.
std::unique_ptr<TDataTable> MakeTable(const std::vector<RowSpec>& rows, int columns = 20)
{
    auto table = std::make_unique<TDataTable>();
    table->Init(static_cast<int>(rows.size()), columns);
    for (const RowSpec& r : rows) {
        table->InitData({QString::number(r.order), QString::number(r.parent), r.text, QString::number(r.kind),
                         r.deleted ? QStringLiteral("-1") : QStringLiteral("0"), QStringLiteral("0"), {}, {}, {},
                         {}, r.text});
    }
    // Clears the changed mark after the fill, so that a mark seen later in a test comes from the
    // tree's own work.
    table->SetDataChanged(false);
    return table;
}

// The tree as text: "name[child;child]" in sibling order.
QString Outline(const TDataTreeNode* parent)
{
    QStringList parts;
    for (int i = 0; i < parent->ChildCount(); ++i) {
        const TDataTreeNode* child = parent->Child(i);
        QString s = child->Text();
        // Only a node with children gets brackets, so an empty group reads like an item: after b0
        // and Bsub leave group B, it would print as plain "B".
        if (child->HasChildren())
            s += QLatin1Char('[') + Outline(child) + QLatin1Char(']');
        parts << s;
    }
    return parts.join(QLatin1Char(';'));
}

// The same tree rebuilt from the table alone: what the next start shows.
QString ReloadedOutline(TDataTable& table)
{
    // A second model without a view reads the same table, so nothing held only in the shown tree's
    // nodes can reach the result. A move that forgot to write a parent or order cell shows up as a
    // different outline.
    TDataTreeModel model;
    model.SetTable(&table);
    model.Load();
    return Outline(model.Root());
}

// Column 0 of the children of a node, in tree order.
QString Orders(const TDataTreeNode* parent)
{
    // Reads the stored order cells rather than counting positions. A result of "0,2" would mean
    // that the siblings were not renumbered after one left.
    QStringList parts;
    for (int i = 0; i < parent->ChildCount(); ++i)
        parts << QString::number(parent->Child(i)->GetRow()->Value(NodeCol::Order));
    return parts.join(QLatin1Char(','));
}

// Puts a parent before its children and leaves out the starting node itself, so the walk from the
// root holds just the real nodes. For the move fixture it gives A a0 a1 a2 B b0 Bsub s0 C.
void Preorder(const TDataTreeNode* node, std::vector<const TDataTreeNode*>& out)
{
    for (int i = 0; i < node->ChildCount(); ++i) {
        out.push_back(node->Child(i));
        Preorder(node->Child(i), out);
    }
}

// Checks every absolute index against a plain depth-first walk.
void ExpectAbsoluteIndexesMatchWalk(const TDataTreeView& tree)
{
    std::vector<const TDataTreeNode*> walk;
    Preorder(tree.DataModel()->Root(), walk);
    // Keeps the loop below from comparing lists of different lengths. A failure here leaves only
    // this helper; the calling test goes on.
    ASSERT_EQ(static_cast<int>(walk.size()), tree.NodeCount());
    for (int k = 0; k < static_cast<int>(walk.size()); ++k) {
        EXPECT_EQ(tree.NodeByAbsoluteIndex(k), walk[k]) << "position " << k;
        EXPECT_EQ(tree.AbsoluteIndexOf(walk[k]), k) << walk[k]->Text().toStdString();
    }
    // The valid range is 0 to NodeCount() - 1, and a position just outside either end gives null.
    EXPECT_EQ(tree.NodeByAbsoluteIndex(tree.NodeCount()), nullptr);
    EXPECT_EQ(tree.NodeByAbsoluteIndex(-1), nullptr);
}

// The first-use address book: 亲人; 朋友 with 张三; 同事 with 公司1 holding 李三.
std::vector<RowSpec> AddressBook()
{
    // Rows 0 to 5 in reading order. 李三 is row 5 with parent row 3, 公司1, which in turn has parent
    // row 2, 同事.
    return {
        {0, -1, "亲人", 0}, {1, -1, "朋友", 0}, {2, -1, "同事", 0},
        {0, 2, "公司1", 0}, {0, 1, "张三", 1}, {0, 3, "李三", 1},
    };
}

// Shared base of the tests: a table and the tree bound to it. Tests change the tree through its
// methods and then compare three views of the result: Shown(), the cells in the table, and
// ReloadedOutline().
class DataTreeTest : public ::testing::Test {
protected:
    // Replaces the data of the same tree widget, so a test can call it again for a fresh start.
    // The spies and settings attached to the tree stay in place.
    void Bind(const std::vector<RowSpec>& rows, int columns = 20)
    {
        tree.InitData(nullptr);   // let go of the old table before it is freed
        table = MakeTable(rows, columns);
        tree.InitData(table.get());
        tree.LoadData();
    }
    // Looks the node up by row number at each call and gives null for a deleted or unknown row,
    // which the tests use to check that a node is gone.
    TDataTreeNode* Node(int row) { return tree.NodeForRow(row); }
    QString Shown() { return Outline(tree.DataModel()->Root()); }

    // Declared before the tree, so it is destroyed after it: members go in reverse order, and the
    // tree holds a plain pointer to this table.
    std::unique_ptr<TDataTable> table;
    TDataTreeView tree;
};

// --- Filling ---------------------------------------------------------------

TEST_F(DataTreeTest, LoadsSiblingsByOrderAndLeavesOutDeletedRows)
{
    Bind({
        {2, -1, "C", 0},            // 0
        {0, -1, "A", 0},            // 1
        {1, -1, "B", 0},            // 2
        {1, 1, "A-second", 1},      // 3
        {0, 1, "A-first", 1},       // 4
        {0, 1, "A-gone", 1, true},  // 5: deleted
        {5, 2, "B-tie-1", 1},       // 6: equal orders keep the row order
        {5, 2, "B-tie-2", 1},       // 7
        {3, -1, "D-gone", 0, true}, // 8: deleted group
    });
    // The row order is C, A, B, yet the order cells 0, 1, 2 put A first. Under A, row 4 with order
    // 0 comes before row 3 with order 1. Nine rows less two deleted ones leave seven nodes.
    EXPECT_EQ(Shown(), "A[A-first;A-second];B[B-tie-1;B-tie-2];C");
    EXPECT_EQ(tree.NodeCount(), 7);
    EXPECT_EQ(Node(5), nullptr);
    EXPECT_EQ(Node(8), nullptr);
    EXPECT_EQ(Node(3)->GetRow(), table->GetItem(3));
    EXPECT_EQ(Node(3)->GetIndex(), 3);
    EXPECT_EQ(Node(1)->ImageIndex(), TreeImage::FolderClosed);
    EXPECT_EQ(Node(3)->ImageIndex(), TreeImage::Item);
    EXPECT_FALSE(tree.model()->data(tree.DataModel()->IndexOf(Node(1)), Qt::DecorationRole).value<QIcon>().isNull());
    EXPECT_FALSE(tree.model()->data(tree.DataModel()->IndexOf(Node(3)), Qt::DecorationRole).value<QIcon>().isNull());
    EXPECT_EQ(tree.Selected(), nullptr);
    EXPECT_FALSE(table->GetDataChanged()) << "filling the tree must not change the table";
}

TEST_F(DataTreeTest, RowsWithBrokenParentsShowAtTheTopLevel)
{
    Bind({
        {0, -1, "Top", 0},            // 0
        {0, 99, "Orphan", 1},         // 1: parent out of range
        {0, 3, "UnderDeleted", 1},    // 2: parent row deleted
        {1, -1, "Gone", 0, true},     // 3
        {0, 4, "Self", 0},            // 4: its own parent
        {0, 6, "CycleA", 0},          // 5: 5 -> 6 -> 5
        {0, 5, "CycleB", 0},          // 6
        {1, 5, "OffCycle", 1},        // 7: hangs off the cycle, keeps its parent
        {0, 9, "UnderItem", 1},       // 8: parent is an item
        {0, 0, "Item", 1},            // 9
        {0, -7, "Negative", 1},       // 10: any negative parent is the top level
    });
    // Every living row is shown exactly once.
    EXPECT_EQ(tree.NodeCount(), 10);
    // The rows moved to the top all have order 0, so they follow Top in row order. Both members of
    // the 5 and 6 cycle come up to the top level, while row 7 stays under row 5 because its own
    // link is sound.
    EXPECT_EQ(Shown(), "Top[Item];Orphan;UnderDeleted;Self;CycleA[OffCycle];CycleB;UnderItem;Negative");
    ExpectAbsoluteIndexesMatchWalk(tree);
    // Broken links are mended only in the display; the parent cells stay as they were until a move
    // writes them.
    EXPECT_FALSE(table->GetDataChanged());
}

TEST_F(DataTreeTest, PathStringNamesTheNodeFromTheTop)
{
    Bind(AddressBook());
    EXPECT_EQ(tree.GetNodePathString(Node(5)), "同事 > 公司1 > 李三");
    EXPECT_EQ(tree.GetNodePathString(Node(0)), "亲人");
    // The separator is put between the names exactly as given, with no spaces added.
    tree.SetPathSeparator(QStringLiteral("\\"));
    EXPECT_EQ(tree.GetNodePathString(Node(4)), "朋友\\张三");
    EXPECT_EQ(tree.GetNodePathString(nullptr), "");
}

TEST_F(DataTreeTest, NavigateSelectsTheRowsNodeAndReportsMissingOnes)
{
    auto rows = AddressBook();
    rows.push_back({1, 1, "删了", 1, true});   // row 6
    Bind(rows);
    QSignalSpy changed(&tree, &TDataTreeView::nodeChanged);
    ASSERT_TRUE(tree.Navigate(5));
    EXPECT_EQ(tree.Selected(), Node(5));
    EXPECT_TRUE(tree.isExpanded(tree.DataModel()->IndexOf(Node(3)))) << "parents open to show the node";
    EXPECT_TRUE(tree.isExpanded(tree.DataModel()->IndexOf(Node(2))));
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).value<TDataTreeNode*>(), Node(5));

    // A deleted row, the number just past the end, a negative one and a far one: each must fail
    // without touching the selection or sending a signal.
    for (int row : {6, 7, -1, 1000}) {
        EXPECT_FALSE(tree.Navigate(row)) << row;
        EXPECT_EQ(tree.Selected(), Node(5));
    }
    EXPECT_EQ(changed.count(), 1);
}

TEST_F(DataTreeTest, SelectionSignalIsSuppressedWhileLoadingOrGuarded)
{
    Bind(AddressBook());
    QSignalSpy changed(&tree, &TDataTreeView::nodeChanged);
    tree.Navigate(4);
    // The selection goes from row 4 to nothing here, yet the count below stays at the one signal
    // that Navigate sent.
    tree.LoadData();   // reload: no signal, nothing selected
    EXPECT_EQ(tree.Selected(), nullptr);
    EXPECT_EQ(changed.count(), 1);
    {
        // The guard works for the length of its scope. Selections made inside still take effect,
        // which is why row 0 is selected afterwards, but their signals are dropped and not sent
        // later.
        TDataTreeView::ChangeGuard guard(tree);
        tree.Navigate(5);
        tree.SelectNode(Node(0));
    }
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(tree.Selected(), Node(0));
    tree.SelectNode(Node(0));   // re-selecting sends the signal again
    EXPECT_EQ(changed.count(), 2);
}

// --- New nodes ---------------------------------------------------------------

struct CreateCase {
    const char* name;
    int targetRow;      // -1: no target (top level)
    // A wish rather than a promise: on an item the new node lands beside it.
    bool asChild;
    int kind;
    int columns;
    int expectedParent;
    // A new node goes last, so its order equals the number of siblings already there: 1 beside 张三
    // in 朋友, 3 after the three top-level groups.
    int expectedOrder;
    const char* expectedOutline;
};

// Joins the tree fixture with the case parameter, so each case starts from its own tree and table.
class CreateNodeTest : public DataTreeTest, public ::testing::WithParamInterface<CreateCase> {};

TEST_P(CreateNodeTest, AddsRowAndNodeWhereThePagesAskAndSelectsIt)
{
    const CreateCase& c = GetParam();
    Bind(AddressBook(), c.columns);
    QSignalSpy changed(&tree, &TDataTreeView::nodeChanged);

    TDataTreeNode* made =
        tree.CreateNode(c.targetRow >= 0 ? Node(c.targetRow) : nullptr, QStringLiteral("名称"), c.asChild, c.kind,
                        c.columns);
    ASSERT_NE(made, nullptr);
    // The address book has six rows, so the appended one is row 6, whatever place its node takes
    // in the tree.
    EXPECT_EQ(table->GetItemCount(), 7);
    TRow* row = table->GetItem(6);
    EXPECT_EQ(made->GetRow(), row);
    EXPECT_EQ(row->GetItemCount(), c.columns);
    EXPECT_EQ(row->Value(NodeCol::Order), c.expectedOrder);
    EXPECT_EQ(row->Value(NodeCol::Parent), c.expectedParent);
    EXPECT_EQ(row->Text(NodeCol::Text), "名称");
    EXPECT_EQ(row->Value(NodeCol::Kind), c.kind);
    EXPECT_FALSE(row->AsBool(NodeCol::Deleted));
    // The cell must hold a written "0"; the check above reads it as a flag and may not tell that
    // from an empty cell.
    EXPECT_EQ(row->Text(NodeCol::Deleted), "0");
    EXPECT_EQ(row->Text(NodeCol::Name), "名称");
    EXPECT_TRUE(table->GetDataChanged());

    EXPECT_EQ(Shown(), c.expectedOutline);
    // The outline of the live tree shows where the node was put; this one shows that the order and
    // parent cells say the same.
    EXPECT_EQ(ReloadedOutline(*table), c.expectedOutline);
    EXPECT_EQ(tree.Selected(), made);
    ASSERT_EQ(changed.count(), 1);
    EXPECT_EQ(changed.at(0).at(0).value<TDataTreeNode*>(), made);
    ExpectAbsoluteIndexesMatchWalk(tree);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CreateNodeTest,
    ::testing::Values(
        // New contact on a group: its last child.
        CreateCase{"ContactInGroup", 1, true, 1, 50, 1, 1, "亲人;朋友[张三;名称];同事[公司1[李三]]"},
        // New contact on a contact: beside it, in the same group.
        CreateCase{"ContactBesideContact", 5, false, 1, 50, 3, 1, "亲人;朋友[张三];同事[公司1[李三;名称]]"},
        // New group on a contact inside a group: a group inside that group.
        CreateCase{"GroupBesideContact", 4, false, 0, 50, 1, 1, "亲人;朋友[张三;名称];同事[公司1[李三]]"},
        // New group on a top-level group: another top-level group.
        CreateCase{"GroupBesideTopGroup", 0, false, 0, 20, -1, 3, "亲人;朋友[张三];同事[公司1[李三]];名称"},
        // No target: the top level.
        CreateCase{"TopLevel", -1, true, 0, 20, -1, 3, "亲人;朋友[张三];同事[公司1[李三]];名称"},
        // An item never gets children: as-child on an item makes a sibling.
        CreateCase{"ChildOfItemBecomesSibling", 4, true, 1, 20, 1, 1, "亲人;朋友[张三;名称];同事[公司1[李三]]"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Moves -------------------------------------------------------------------

// Two groups with children and a nested group.
std::vector<RowSpec> MoveFixture()
{
    // The parents are row numbers: s0 names row 6, Bsub, which names row 1, B. The outline is
    // A[a0;a1;a2];B[b0;Bsub[s0]];C.
    return {
        {0, -1, "A", 0},    // 0
        {1, -1, "B", 0},    // 1
        {0, 0, "a0", 1},    // 2
        {1, 0, "a1", 1},    // 3
        {2, 0, "a2", 1},    // 4
        {0, 1, "b0", 1},    // 5
        {1, 1, "Bsub", 0},  // 6
        {0, 6, "s0", 1},    // 7
        {2, -1, "C", 0},    // 8
    };
}

struct DropCase {
    const char* name;
    int source;
    int target;   // -1: none
    // One of the DropCode values, or an unknown number that has to be refused.
    int code;
};

class RefusedDropTest : public DataTreeTest, public ::testing::WithParamInterface<DropCase> {};

// The question and the act must agree: IsDropAccepted says no, and DropNode, called all the same,
// refuses by itself and leaves the tree, the cells and the changed mark alone.
TEST_P(RefusedDropTest, ChangesNothing)
{
    const DropCase& c = GetParam();
    Bind(MoveFixture());
    const QString before = Shown();
    TDataTreeNode* target = c.target >= 0 ? Node(c.target) : nullptr;
    EXPECT_FALSE(tree.IsDropAccepted(Node(c.source), target, c.code));
    EXPECT_FALSE(tree.DropNode(Node(c.source), target, c.code));
    EXPECT_EQ(Shown(), before);
    EXPECT_FALSE(table->GetDataChanged());
}

// Dropping beside a node means joining its parent. B after s0 would therefore go into Bsub, which
// lies inside B, and has to be refused just like a drop into its own child.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedDropTest,
    ::testing::Values(DropCase{"IntoItem", 2, 5, DropCode::Into},
                      DropCase{"GroupIntoItself", 1, 1, DropCode::Into},
                      DropCase{"GroupIntoOwnChild", 1, 6, DropCode::Into},
                      DropCase{"GroupBesideOwnGrandchild", 1, 7, DropCode::After},
                      DropCase{"GroupBeforeItself", 6, 6, DropCode::Before},
                      DropCase{"NoTarget", 2, -1, DropCode::Into},
                      DropCase{"UnknownCode", 2, 0, 7}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DataTreeTest, MoveRewritesParentAndOrderOfBothSiblingLists)
{
    Bind(MoveFixture());
    QSignalSpy changed(&tree, &TDataTreeView::nodeChanged);
    // a1 from A to between b0 and Bsub in B.
    ASSERT_TRUE(tree.DropNode(Node(3), Node(6), DropCode::Before));
    EXPECT_EQ(Shown(), "A[a0;a2];B[b0;a1;Bsub[s0]];C");
    // a0 and a2 had orders 0 and 2; the list that lost a node closes the gap, and the list that
    // gained one counts 0, 1, 2.
    EXPECT_EQ(Orders(Node(0)), "0,1");
    EXPECT_EQ(Orders(Node(1)), "0,1,2");
    EXPECT_EQ(table->GetItem(3)->Value(NodeCol::Parent), 1);
    EXPECT_TRUE(table->GetDataChanged());
    EXPECT_EQ(ReloadedOutline(*table), Shown());
    EXPECT_EQ(tree.Selected(), Node(3));
    EXPECT_EQ(changed.count(), 1);
    ExpectAbsoluteIndexesMatchWalk(tree);
}

TEST_F(DataTreeTest, MovesOfEveryKindPersistThroughTheTable)
{
    struct Step {
        int source;
        int target;
        int code;
        const char* outline;
    };
    // The steps build on each other: each outline is the starting point of the next move, so their
    // order matters.
    const Step steps[] = {
        {6, 0, DropCode::Into, "A[a0;a1;a2;Bsub[s0]];B[b0];C"},          // group into group
        {2, 4, DropCode::After, "A[a1;a2;a0;Bsub[s0]];B[b0];C"},         // within one parent, forward
        {0, 8, DropCode::After, "B[b0];C;A[a1;a2;a0;Bsub[s0]]"},         // top level, forward
        {7, -1, DropCode::TopLevelEnd, "B[b0];C;A[a1;a2;a0;Bsub];s0"},
        {8, 1, DropCode::Before, "C;B[b0];A[a1;a2;a0;Bsub];s0"},         // top level, backward
        {7, 6, DropCode::Into, "C;B[b0];A[a1;a2;a0;Bsub[s0]]"},          // back into the nested group
    };
    Bind(MoveFixture());
    for (const Step& s : steps) {
        ASSERT_TRUE(tree.DropNode(Node(s.source), s.target >= 0 ? Node(s.target) : nullptr, s.code)) << s.outline;
        EXPECT_EQ(Shown(), s.outline);
        EXPECT_EQ(ReloadedOutline(*table), s.outline);
        // After each step the top level and group A must be numbered from 0 without gaps. The
        // casts give both entries one type, which the braced list needs.
        for (const TDataTreeNode* parent : {static_cast<const TDataTreeNode*>(tree.DataModel()->Root()),
                                            static_cast<const TDataTreeNode*>(Node(0))}) {
            QStringList dense;
            for (int i = 0; i < parent->ChildCount(); ++i)
                dense << QString::number(i);
            EXPECT_EQ(Orders(parent), dense.join(',')) << s.outline;
        }
        ExpectAbsoluteIndexesMatchWalk(tree);
    }
}

TEST_F(DataTreeTest, MovingABrokenRowMendsItsParent)
{
    Bind({{0, -1, "G", 0}, {0, 42, "Lost", 1}});
    ASSERT_EQ(Shown(), "G;Lost");
    ASSERT_TRUE(tree.DropNode(Node(1), Node(0), DropCode::Before));
    // The lost row was only shown at the top level while its cell still held 42. The move beside G
    // writes the real parent, -1, and the reload then agrees.
    EXPECT_EQ(table->GetItem(1)->Value(NodeCol::Parent), -1);
    EXPECT_EQ(ReloadedOutline(*table), "Lost;G");
}

TEST_F(DataTreeTest, PagesDropRuleIsAskedWithTheDropCode)
{
    Bind(MoveFixture());
    std::vector<int> codes;
    // The pages' rule: nothing into an item image; here also nothing into C.
    tree.SetOnDragOverIsAccept([&](const TDataTreeNode*, const TDataTreeNode* target, int code) {
        codes.push_back(code);
        return !(code == DropCode::Into && (target->ImageIndex() == TreeImage::Item || target->Text() == "C"));
    });
    EXPECT_FALSE(tree.DropNode(Node(2), Node(8), DropCode::Into));
    EXPECT_EQ(Shown(), "A[a0;a1;a2];B[b0;Bsub[s0]];C");
    // The rule depends on the code as well as the target: C refuses a0 inside it but accepts it
    // beside it.
    EXPECT_TRUE(tree.DropNode(Node(2), Node(8), DropCode::After));
    EXPECT_EQ(codes, (std::vector<int>{DropCode::Into, DropCode::After}));
    // Refusals of the tree itself come before the rule.
    EXPECT_FALSE(tree.DropNode(Node(1), Node(7), DropCode::Into));
    // The target s0 is an item and also lies inside B, so the tree refuses at once and the list of
    // codes stays at two.
    EXPECT_EQ(codes.size(), 2u);
}

TEST_F(DataTreeTest, DropEventsMoveTheDraggedNode)
{
    Bind(MoveFixture());
    tree.resize(300, 400);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    // The drop points are taken from row rectangles, and a row inside a closed group has none to
    // aim at.
    tree.expandAll();
    const QRect target = tree.visualRect(tree.DataModel()->IndexOf(Node(8)));   // group C
    EXPECT_EQ(target.height(), tree.RowHeight());

    // A drag enters, moves over the point and drops there, as QDrag would
    // deliver it (the move and the drop only reach a widget that took the
    // enter).
    auto dragTo = [&](const QMimeData* mime, QPoint at) {
        QDragEnterEvent enter(at, Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree.viewport(), &enter);
        if (!enter.isAccepted())
            return false;
        QDragMoveEvent move(at, Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree.viewport(), &move);
        return move.isAccepted();
    };
    // Kept apart from dragTo, so that a drop can also be sent after the drag was refused, as the
    // last part of this test does.
    auto dropAt = [&](const QMimeData* mime, QPoint at) {
        QDropEvent drop(QPointF(at), Qt::MoveAction, mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(tree.viewport(), &drop);
        return drop.isAccepted();
    };
    std::unique_ptr<QMimeData> mime(tree.DataModel()->mimeData({tree.DataModel()->IndexOf(Node(5))}));
    const QPoint middle = target.center();
    EXPECT_EQ(tree.DropCodeAt(middle, nullptr), DropCode::Into);

    // Onto an item: beside it, never into it.
    const QRect item = tree.visualRect(tree.DataModel()->IndexOf(Node(3)));
    EXPECT_EQ(tree.DropCodeAt(item.center() + QPoint(0, 3), nullptr), DropCode::After);

    QMimeData foreign;
    // The MIME type is the right one but the content is not what this tree's model wrote, so the
    // type alone must not be enough for a drop.
    foreign.setData(QString::fromLatin1(TDataTreeModel::MimeType()), "other-tree:5");
    EXPECT_FALSE(dragTo(&foreign, middle));
    EXPECT_EQ(Shown(), "A[a0;a1;a2];B[b0;Bsub[s0]];C");

    EXPECT_TRUE(dragTo(mime.get(), middle));
    EXPECT_TRUE(dropAt(mime.get(), middle));
    EXPECT_EQ(Shown(), "A[a0;a1;a2];B[Bsub[s0]];C[b0]");
    EXPECT_EQ(table->GetItem(5)->Value(NodeCol::Parent), 8);

    // A group dragged into its own child is refused on the way.
    std::unique_ptr<QMimeData> groupB(tree.DataModel()->mimeData({tree.DataModel()->IndexOf(Node(1))}));
    // The rectangle is asked for only now, since b0 has left B and the rows below it have moved
    // up.
    const QPoint inSub = tree.visualRect(tree.DataModel()->IndexOf(Node(6))).center();
    EXPECT_FALSE(dragTo(groupB.get(), inSub));
    EXPECT_FALSE(dropAt(groupB.get(), inSub));
    EXPECT_EQ(Shown(), "A[a0;a1;a2];B[Bsub[s0]];C[b0]");
}

// --- Removal -----------------------------------------------------------------

TEST_F(DataTreeTest, DeletingTheSelectedNodeSelectsANeighbour)
{
    struct Case {
        int deleted;
        int expected;   // row of the node selected afterwards
    };
    // a1 (middle) -> next sibling a2; a2 (last) -> previous sibling; s0 (only
    // child) -> its parent.
    for (const Case& c : {Case{3, 4}, Case{4, 3}, Case{7, 6}}) {
        // Each case deletes from a full fixture; in the same tree the second case would no longer
        // find row 3 to select.
        Bind(MoveFixture());
        tree.Navigate(c.deleted);
        // Made after Navigate, so the one signal counted is the one that the deletion sends.
        QSignalSpy changed(&tree, &TDataTreeView::nodeChanged);
        ASSERT_TRUE(tree.DeleteNode(Node(c.deleted)));
        EXPECT_TRUE(table->GetItem(c.deleted)->AsBool(NodeCol::Deleted));
        EXPECT_EQ(Node(c.deleted), nullptr);
        EXPECT_EQ(tree.Selected(), Node(c.expected)) << c.deleted;
        ASSERT_EQ(changed.count(), 1);
        EXPECT_EQ(changed.at(0).at(0).value<TDataTreeNode*>(), Node(c.expected));
        EXPECT_EQ(ReloadedOutline(*table), Shown());
        ExpectAbsoluteIndexesMatchWalk(tree);
    }
    // The siblings left behind are renumbered.
    Bind(MoveFixture());
    tree.DeleteNode(Node(2));
    // a1 and a2 held orders 1 and 2 and move down to 0 and 1 once a0 is gone.
    EXPECT_EQ(Orders(Node(0)), "0,1");
}

TEST_F(DataTreeTest, DeleteRulesAndRemovalsAwayFromTheSelection)
{
    Bind(MoveFixture());
    tree.Navigate(2);
    QSignalSpy changed(&tree, &TDataTreeView::nodeChanged);
    EXPECT_FALSE(tree.DeleteNode(Node(6))) << "a group with children is not deleted";
    EXPECT_FALSE(table->GetItem(6)->AsBool(NodeCol::Deleted));
    EXPECT_FALSE(table->GetDataChanged());
    // b0 lies in another group than the selected a0, so the deletion must neither move the
    // selection nor report it again.
    ASSERT_TRUE(tree.DeleteNode(Node(5)));
    EXPECT_EQ(tree.Selected(), Node(2));
    EXPECT_EQ(changed.count(), 0) << "the selection did not move";

    // Removing a subtree that holds the selection moves it out of the subtree.
    tree.Navigate(7);
    // Navigate(7) has just sent a signal of its own, which must not count for the removal.
    changed.clear();
    tree.RemoveNode(Node(1));
    EXPECT_EQ(Node(7), nullptr);
    // The selected s0 sits two levels below the removed B, so the neighbour is sought beside B,
    // not beside s0: its next sibling C.
    EXPECT_EQ(tree.Selected(), Node(8));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_FALSE(table->GetItem(1)->AsBool(NodeCol::Deleted)) << "RemoveNode leaves the table alone";

    // The last node: the signal says nothing is selected.
    Bind({{0, -1, "only", 1}});
    tree.Navigate(0);
    changed.clear();
    ASSERT_TRUE(tree.DeleteNode(Node(0)));
    ASSERT_EQ(changed.count(), 1);
    // A signal is sent even when no neighbour is left, with null as its node, so receivers of
    // nodeChanged have to cope with null.
    EXPECT_EQ(changed.at(0).at(0).value<TDataTreeNode*>(), nullptr);
    EXPECT_EQ(tree.NodeCount(), 0);
}

TEST_F(DataTreeTest, AnOpenGroupShowsTheOpenFolderUntilItClosesOrTheTreeIsFilledAgain)
{
    Bind(MoveFixture());
    // Puts the image numbers themselves in place of icons, so the decoration of a row can be
    // compared as a plain integer.
    tree.DataModel()->SetDecorations(
        {QVariant(TreeImage::FolderClosed), QVariant(TreeImage::FolderOpen), QVariant(TreeImage::Item)});
    auto shownImage = [this](int row) {
        return tree.model()->data(tree.DataModel()->IndexOf(Node(row)), Qt::DecorationRole).toInt();
    };
    tree.expand(tree.DataModel()->IndexOf(Node(1)));
    EXPECT_EQ(shownImage(1), TreeImage::FolderOpen);
    EXPECT_EQ(shownImage(0), TreeImage::FolderClosed);
    EXPECT_EQ(shownImage(5), TreeImage::Item);
    // A move into the open group keeps it open; the group it left stays shut.
    ASSERT_TRUE(tree.DropNode(Node(2), Node(1), DropCode::Into));
    EXPECT_EQ(shownImage(1), TreeImage::FolderOpen);
    EXPECT_EQ(shownImage(0), TreeImage::FolderClosed);
    tree.collapse(tree.DataModel()->IndexOf(Node(1)));
    EXPECT_EQ(shownImage(1), TreeImage::FolderClosed);
    tree.expand(tree.DataModel()->IndexOf(Node(1)));
    tree.LoadData();
    EXPECT_EQ(shownImage(1), TreeImage::FolderClosed) << "a new fill starts with every group shut";
}

TEST_F(DataTreeTest, NodesKeepTheirAddressesAndARemovedNodeIsRefusedEverywhere)
{
    Bind(MoveFixture());
    TDataTreeNode* groupA = Node(0);
    // Kept next to the raw pointer to check both kinds of handle: they must survive the growth
    // below, and the index must turn invalid when A is removed.
    const QPersistentModelIndex shownA = tree.DataModel()->IndexOf(groupA);
    // Enough new rows to need storage beyond what the fill made.
    for (int k = 0; k < 300; ++k)
        ASSERT_NE(tree.CreateNode(Node(6), QString::number(k), true, NodeKind::Item, 20), nullptr);
    EXPECT_EQ(Node(0), groupA);
    EXPECT_EQ(tree.DataModel()->NodeOf(shownA), groupA);
    EXPECT_EQ(groupA->Text(), "A");
    // The one child s0 plus the 300 new nodes.
    EXPECT_EQ(Node(6)->ChildCount(), 301);
    ExpectAbsoluteIndexesMatchWalk(tree);

    // A pointer to a0 kept on purpose past its removal. The calls below pass it in and expect -1,
    // false or no effect, with the cells of row 2 unchanged.
    TDataTreeNode* gone = Node(2);
    tree.RemoveNode(Node(0)); // takes 2 with it
    EXPECT_EQ(Node(2), nullptr);
    EXPECT_EQ(tree.AbsoluteIndexOf(gone), -1);
    EXPECT_FALSE(tree.DataModel()->CanMove(gone, Node(6), DropCode::Into));
    EXPECT_FALSE(tree.DeleteNode(gone));
    EXPECT_FALSE(table->GetItem(2)->AsBool(NodeCol::Deleted));
    tree.SetNodeText(gone, "x");
    EXPECT_EQ(table->GetItem(2)->Text(NodeCol::Text), "a0");
    EXPECT_EQ(tree.CreateNode(gone, "y", true, NodeKind::Item, 20)->Parent(), nullptr) << "a removed target means the top level";
    EXPECT_FALSE(shownA.isValid());
    ExpectAbsoluteIndexesMatchWalk(tree);
}

// --- Absolute index and search -----------------------------------------------

TEST_F(DataTreeTest, AbsoluteIndexFollowsEveryChange)
{
    Bind(MoveFixture());
    ExpectAbsoluteIndexesMatchWalk(tree);
    EXPECT_EQ(tree.NodeByAbsoluteIndex(0), Node(0));
    EXPECT_EQ(tree.AbsoluteIndexOf(Node(7)), 7);   // A a0 a1 a2 B b0 Bsub s0 C
    tree.CreateNode(Node(2), "x", false, 1, 20);
    ExpectAbsoluteIndexesMatchWalk(tree);
    // The new node x is put in A and pushes everything behind it on by one, so C goes from
    // position 8 to 9.
    EXPECT_EQ(tree.AbsoluteIndexOf(Node(8)), 9);
    tree.DropNode(Node(8), Node(0), DropCode::Before);
    ExpectAbsoluteIndexesMatchWalk(tree);
    EXPECT_EQ(tree.AbsoluteIndexOf(Node(8)), 0);
    TDataTreeNode* gone = Node(5);
    tree.DeleteNode(gone);
    ExpectAbsoluteIndexesMatchWalk(tree);
    EXPECT_EQ(tree.AbsoluteIndexOf(nullptr), -1);
    tree.RefreshIdle();
    ExpectAbsoluteIndexesMatchWalk(tree);
}

TEST_F(DataTreeTest, FindNextWalksFromTheStartInDepthFirstOrder)
{
    Bind(MoveFixture());
    // These cells are written directly, and the three places differ in column: 15 and 12 are
    // searched, 2 is not.
    table->GetItem(7)->GetItem(15).SetText("note with needle");   // s0, inside a collapsed group
    table->GetItem(2)->GetItem(12).SetText("needle");             // a0, only in column 12
    table->GetItem(8)->GetItem(2).SetText("needle");              // C, only in column 2

    // The result is a position in the depth-first walk, not a row number: a0 is row 2 but stands
    // at position 1. From 2 onwards the next hit is s0 at position 7, though its group is closed.
    EXPECT_EQ(tree.FindNext("needle", 0), 1);                      // a0
    EXPECT_EQ(tree.FindNext("needle", 2), 7);                      // s0
    EXPECT_EQ(tree.FindNext("needle", 8), -1) << "column 2 is not searched";
    EXPECT_EQ(tree.FindNext("Needle", 0), -1) << "case-sensitive";
    ColumnSet skip;
    skip.set(12);
    // With column 12 left out, a0 no longer matches, and the search from the same start goes on to
    // s0, whose text is in column 15.
    EXPECT_EQ(tree.FindNext("needle", 0, NodeCol::Name, skip), 7);
    EXPECT_EQ(tree.FindNext("", 0), -1);
    // A start below zero searches from the first node, while one past the end finds nothing. The
    // name is found through its copy in column 10, which MakeTable fills.
    EXPECT_EQ(tree.FindNext("a1", -5), 2) << "names in column 10 are found";
    EXPECT_EQ(tree.FindNext("a1", 100), -1);
}

// --- Keyboard and look ---------------------------------------------------------

TEST_F(DataTreeTest, KeysMoveTheSelectionAndRaiseThePagesCommands)
{
    Bind(AddressBook());
    tree.resize(300, 300);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    tree.setFocus();
    // Done before the spies are made, so their counts begin with the keys.
    tree.Navigate(0);
    QSignalSpy changed(&tree, &TDataTreeView::nodeChanged);
    QSignalSpy deleting(&tree, &TDataTreeView::deleteRequested);
    QSignalSpy searching(&tree, &TDataTreeView::searchRequested);
    QSignalSpy next(&tree, &TDataTreeView::findNextRequested);

    QTest::keyClick(&tree, Qt::Key_Down);
    EXPECT_EQ(tree.Selected(), Node(1));
    QTest::keyClick(&tree, Qt::Key_Right);   // opens 朋友
    QTest::keyClick(&tree, Qt::Key_Down);
    EXPECT_EQ(tree.Selected(), Node(4));
    // One signal for each Down key. Opening the group with Right leaves the selection where it was
    // and sends none.
    EXPECT_EQ(changed.count(), 2);

    QTest::keyClick(&tree, Qt::Key_Delete);
    ASSERT_EQ(deleting.count(), 1);
    EXPECT_EQ(deleting.at(0).at(0).value<TDataTreeNode*>(), Node(4));
    EXPECT_NE(Node(4), nullptr) << "the page decides; the key alone deletes nothing";
    QTest::keyClick(&tree, Qt::Key_F, Qt::ControlModifier);
    EXPECT_EQ(searching.count(), 1);
    QTest::keyClick(&tree, Qt::Key_Return);
    QTest::keyClick(&tree, Qt::Key_Enter, Qt::KeypadModifier);
    QTest::keyClick(&tree, Qt::Key_F3);
    // Return, Enter on the keypad and F3 all ask for the next hit. The tree only raises the
    // signal, so the selection stays on row 4.
    EXPECT_EQ(next.count(), 3);
    EXPECT_EQ(tree.Selected(), Node(4));
}

TEST_F(DataTreeTest, NodeTextWritesBothNameColumnsAndSelectionKeepsItsColourWithoutFocus)
{
    Bind(AddressBook());
    tree.SetNodeText(Node(4), "王五");
    EXPECT_EQ(table->GetItem(4)->Text(NodeCol::Text), "王五");
    EXPECT_EQ(table->GetItem(4)->Text(NodeCol::Name), "王五");
    EXPECT_TRUE(table->GetDataChanged());
    EXPECT_EQ(tree.model()->data(tree.DataModel()->IndexOf(Node(4))).toString(), "王五");

    tree.SetSelectionColors(QColor("#3B82D6"), Qt::white);
    // The inactive colours are the ones used without focus; they must equal the given ones, or the
    // bar would change when the user clicks into another field.
    EXPECT_EQ(tree.palette().color(QPalette::Inactive, QPalette::Highlight), QColor("#3B82D6"));
    EXPECT_EQ(tree.palette().color(QPalette::Inactive, QPalette::HighlightedText), QColor(Qt::white));
}

// Counts the paint events of a widget.
class PaintCounter : public QObject {
public:
    // Starts counting at once. Qt drops the filter by itself when this object is destroyed.
    explicit PaintCounter(QWidget* w) { w->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            ++count;
        // False hands the event on, so the watched widget still paints as usual.
        return false;
    }
};

TEST_F(DataTreeTest, IdleUpkeepRepaintsOnlyWhenAVisibleRowChanged)
{
    Bind(AddressBook());
    tree.resize(300, 300);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    tree.Navigate(4);
    // Lets the repaints caused by showing and selecting finish first, or they would be counted as
    // idle ones.
    QTest::qWait(20);
    PaintCounter paints(tree.viewport());

    for (int i = 0; i < 5; ++i) {
        tree.RefreshIdle();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(paints.count, 0) << "nothing changed: an idle page stays asleep";

    // A text written straight into a row, as the pages' detail edits do.
    table->GetItem(0)->GetItem(NodeCol::Text).SetText("家人");
    // The cell was changed without going through the tree, so this call has to notice the
    // difference by itself and ask for the repaint.
    tree.RefreshIdle();
    QCoreApplication::processEvents();
    EXPECT_GE(paints.count, 1);
    // One change may lead to more than one paint event, so the quiet rounds are compared with this
    // count and not with 1.
    const int afterChange = paints.count;
    for (int i = 0; i < 5; ++i) {
        tree.RefreshIdle();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(paints.count, afterChange) << "shown once, then quiet again";
}

// The branch arrow of the selected row is drawn in the bar's text colour:
// no pixel of its cell is darker than the bar, and some are nearly white.
TEST_F(DataTreeTest, TheBranchArrowOnTheSelectionBarIsLight)
{
    Bind(AddressBook());
    const QColor bar("#3B82D6");
    tree.SetSelectionColors(bar, Qt::white);
    tree.resize(300, 200);
    tree.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&tree));
    for (bool open : {false, true}) {
        tree.setExpanded(tree.DataModel()->IndexOf(Node(1)), open);
        tree.Navigate(1);   // 朋友, which holds 张三
        const QImage image = tree.viewport()->grab().toImage();
        const QRect row = tree.visualRect(tree.DataModel()->IndexOf(Node(1)));
        // The strip left of the text, one indentation wide, where the arrow of a top-level row is
        // drawn.
        const QRect cell(0, row.top(), tree.indentation(), row.height());
        int darkest = 255;
        int lightest = 0;
        for (int y = cell.top(); y <= cell.bottom(); ++y)
            for (int x = cell.left(); x <= cell.right(); ++x) {
                // The grabbed image can have more pixels than the widget has units. At a scale of
                // 2 a 300 wide viewport gives a 600 wide image, and x 10 is read at pixel 20.
                const int v = qGray(image.pixel(x * image.width() / tree.viewport()->width(),
                                               y * image.height() / tree.viewport()->height()));
                darkest = std::min(darkest, v);
                lightest = std::max(lightest, v);
            }
        // The bar colour has a grey value of 118, so nothing below 114 is allowed; the 4 leaves
        // room for small drawing differences. A dark arrow would fall below it, and a missing one
        // would fail the check for light pixels.
        EXPECT_GE(darkest, qGray(bar.rgb()) - 4) << (open ? "open" : "closed");
        EXPECT_GE(lightest, 200) << (open ? "open" : "closed");
    }
}

} // namespace
